// The input of one editable setting, by its kind.

import { Combobox } from '@base-ui/react/combobox';
import { Radio } from '@base-ui/react/radio';
import { RadioGroup } from '@base-ui/react/radio-group';
import { Check, ChevronDown } from 'lucide-react';
import type { AppSetting } from '../bridge/records';

// Digits only: no sign, point or space can be entered in a number field.
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, '');
}

// Text compared without letter case, accents and punctuation.
export function foldForSearch(text: string): string {
  return text
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(/[\p{P}\p{S}]/gu, '')
    .toLowerCase();
}

export function SettingField({
  campo,
  value,
  onChange,
}: {
  campo: AppSetting;
  value: string;
  onChange: (value: string) => void;
}) {
  const placeholder = campo.default !== '' ? campo.default : 'em branco';
  switch (campo.kind) {
    case 'boolean':
      return <BooleanField campo={campo} value={value} onChange={onChange} />;
    case 'choice':
      return <ChoiceField campo={campo} value={value} onChange={onChange} />;
    case 'number':
      return (
        <input
          className="setting-input"
          inputMode="numeric"
          aria-label={campo.label}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(digitsOnly(e.target.value))}
          data-selectable
        />
      );
    default:
      return (
        <input
          className="setting-input"
          aria-label={campo.label}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          data-selectable
        />
      );
  }
}

function BooleanField({ campo, value, onChange }: { campo: AppSetting; value: string; onChange: (v: string) => void }) {
  const shown = value !== '' ? value : campo.default;
  return (
    <RadioGroup
      className="setting-radios"
      aria-label={campo.label}
      value={shown === 'true' || shown === 'false' ? shown : null}
      onValueChange={(next) => onChange(String(next))}
    >
      {[
        ['true', 'Verdadeiro'],
        ['false', 'Falso'],
      ].map(([option, label]) => (
        <label key={option} className="setting-radio">
          <Radio.Root value={option} className="setting-radio-circle">
            <Radio.Indicator className="setting-radio-dot" />
          </Radio.Root>
          {label}
        </label>
      ))}
    </RadioGroup>
  );
}

function ChoiceField({ campo, value, onChange }: { campo: AppSetting; value: string; onChange: (v: string) => void }) {
  const options = campo.options ?? [];
  const shown = value !== '' ? value : campo.default;
  const selected = options.includes(shown) ? shown : null;
  // While the input still shows the selected option, the whole list is offered.
  const filter = (option: string, query: string) =>
    query === selected || foldForSearch(option).includes(foldForSearch(query));
  return (
    <Combobox.Root<string>
      items={options}
      value={selected}
      onValueChange={(next) => onChange(next ?? '')}
      filter={filter}
    >
      <Combobox.InputGroup className="setting-combo-row">
        <Combobox.Input
          className="setting-input setting-combo-input"
          aria-label={campo.label}
          placeholder={campo.default !== '' ? campo.default : 'Selecionar...'}
          onFocus={(e) => e.currentTarget.select()}
          data-selectable
        />
        <Combobox.Trigger className="setting-combo-trigger" aria-label="Abrir">
          <ChevronDown size={16} aria-hidden="true" className="setting-combo-chevron" />
        </Combobox.Trigger>
      </Combobox.InputGroup>
      <Combobox.Portal>
        <Combobox.Positioner className="setting-combo-positioner" sideOffset={6}>
          <Combobox.Popup className="setting-combo-popup">
            <Combobox.Empty className="setting-combo-empty text-sm">Nenhuma opção encontrada</Combobox.Empty>
            <Combobox.List className="setting-combo-list">
              {(option: string) => (
                <Combobox.Item key={option} value={option} className="setting-combo-item">
                  <span>{option}</span>
                  <Combobox.ItemIndicator className="setting-combo-check">
                    <Check size={14} aria-hidden="true" />
                  </Combobox.ItemIndicator>
                </Combobox.Item>
              )}
            </Combobox.List>
          </Combobox.Popup>
        </Combobox.Positioner>
      </Combobox.Portal>
    </Combobox.Root>
  );
}
